#pragma once

// Turns the body of a POST request to a self page into name/value pairs that join the
// request's parameters. A body may come with an HTTP header block in front, which is cut off.
//
//   telvo::PostDataReceiverHelper helper(receiver);
//   if (helper.receiveAndParsePostData(parameters) != 0) ... go on with the query's parameters ...

#include <map>
#include <string>

class PostDataReceiverInterface;

namespace telvo {

class PostDataReceiverHelper {
public:
    explicit PostDataReceiverHelper(PostDataReceiverInterface* receiver);

    // 0 parsed (fields assigned into `parameters`), the receiver's own non-zero status, 4 for an
    // empty MIME type, 5 when a header block cannot be cut off or the body cannot be parsed.
    int receiveAndParsePostData(std::map<std::string, std::string>& parameters);

    // Cuts off a leading HTTP header block (a start line or header fields, up to the first
    // blank line). A body that does not begin with one is left as it is, as is one whose
    // field-like first lines no blank line ends (text that merely looks like a field); false
    // when a start line begins a block that no blank line ends.
    static bool stripHeader(std::string& body);

    static bool parseQueryString(const std::string& query, std::map<std::string, std::string>& parameters,
                                 bool decode);

private:
    PostDataReceiverInterface* receiver_;
};

}  // namespace telvo
